// Where a collection begins, and the files a record depends on as a run
// spells them once the collection begins elsewhere (another mount, a copy
// under another name).
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "cache/file_state.h"

// Where the collection begins in `path`, which names the file keyed `key`:
// the path without the key at its end ("" when it is the key itself);
// false when the path does not end with the key (a spelling with "." or
// "..", or a key that is an absolute path).
bool CollectionStart(const std::string& path, const std::string& key, std::string& start);
// `path`, a file an import read, as the same file is reached once the
// collection begins at `to` instead of `from`: a path that begins there
// (with an empty `from`, any relative path) moves with the collection; any
// other stays where it is.
std::string Respelled(const std::string& path, const std::string& from, const std::string& to);
// The paths the import library tries, in order, when it cannot open
// `file` for the model whose folder is `folder` (its path up to the last
// slash): the file itself, the file after the folder, and the model's
// folder followed by ever longer tails of the file's path, cut to the
// length of its name. They are made from the whole path, the place where
// the collection begins included.
std::vector<std::string> SearchedPaths(const std::string& file, const std::string& folder);
// The states of the files a record of the model `model` depends on, made
// where its collection began at `from`, as a run on the same files makes
// them where it begins at `to`: each path respelled, and the paths the
// library searched for a file it could not open made anew from there.
// `origin` gets, for each state of `moved`, the index of the state it was
// in `states`, or -1 for a searched path (one not found). False when a
// path holds the old place in a way this cannot say anew (a search that
// found something, a path that names the place inside itself): only a
// fresh run there can say what it is.
bool MovedStates(const std::vector<FileState>& states, const std::string& model, const std::string& from,
                 const std::string& to, std::vector<FileState>& moved, std::vector<int>& origin);
// The paths of a record that moved with its collection: as a run there
// spelled them, and as a run here spells them.
using MovedPaths = std::unordered_map<std::string, std::string>;
// What, in a record's text, names the place where the collection of the
// file keyed `key` began at `from`: that beginning, or, where the run
// named the collection from inside it ("" ), the key's first folder.
// Empty when there is no such text (a key without a folder).
std::string OldPlace(const std::string& from, const std::string& key);
// Respells in `text` (a library message, say) each path that begins at
// `place` and is one of `moved`, the longest that ends there (at the end
// of the text, a space, a quote, a bracket or punctuation that does not
// continue a name); false when the place is in it any other way (a path
// of a file the record does not list, a part of one, the place inside
// another path).
bool RespellText(std::string& text, const std::string& place, const MovedPaths& moved);
