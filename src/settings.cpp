// The record's settings: the import they ask for, what a record starts
// from, and the keys the cache serves records by.
#include "settings.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "paths.h"

// Turns one RecordSettings into an import request, the starting fields of a record and two cache
// key texts. Each function only reads the settings, so no order of calls is needed. The
// confinement folder and import flags reach the request, the record input and the shape key alike,
// while the memory limit has a key of its own.
ImportRequest ImportRequestOf(const RecordSettings& settings, const std::string& model) {
  ImportRequest request;
  request.path = model;
  request.flags = settings.importFlags;
  request.hint = settings.hint;
  request.confineDir = settings.confineDir;
  return request;
}

RecordInput RecordInputOf(const RecordSettings& settings, const std::string& model, const std::string& key) {
  RecordInput input;
  input.path = model;
  input.key = key;
  input.keyBelowRoot = settings.keysBelowRoot;
  input.preset = settings.preset;
  input.flags = settings.importFlags;
  input.confineDir = settings.confineDir;
  input.maxMemoryMiB = settings.maxMemoryMiB;
  input.topology = settings.topology;
  // The count decides, not the index; without shards the field is left alone rather than set to
  // the text "null".
  if (settings.shards != 0) input.shard = ShardMemberOf(settings).dump();
  return input;
}

Json ShardMemberOf(const RecordSettings& settings) {
  if (settings.shards == 0) return nullptr;
  return {{"scheme", kShardScheme}, {"index", settings.shard}, {"count", settings.shards}};
}

std::string RecordShapeKey(const RecordSettings& settings) {
  char flags[16];
  std::snprintf(flags, sizeof flags, "%x", settings.importFlags);
  // The confinement folder goes in both as given, the form the record input carries, and through
  // CanonicalPath. Previews and topology add text only off their defaults: flags 255 gives
  // "flags=ff", and a default run's text ends at "keys=walk".
  return "preset=" + settings.preset + " flags=" + flags + " confine=" + settings.confineDir + "|" +
         (settings.confineDir.empty() ? "" : CanonicalPath(settings.confineDir)) +
         " timing=" + (settings.timing ? "1" : "0") + " keys=" + (settings.keysBelowRoot ? "root" : "walk") +
         (settings.previewDir.empty()
              ? ""
              : " previews=" + CanonicalPath(settings.previewDir) + ":" + std::to_string(settings.previewSize)) +
         (settings.topology ? "" : " topology=0");
}

std::string RecordLimitsKey(const RecordSettings& settings) {
  // A limit of 512 gives "max-memory=512".
  return settings.maxMemoryMiB == 0 ? "" : "max-memory=" + std::to_string(settings.maxMemoryMiB);
}
