// A fingerprint of the shape a scene holds, whatever file it came from.
#pragma once

#include <assimp/vector3.h>

#include <string>

struct aiScene;

// The world-space faces of every mesh a node places (lines and points
// too), each vertex's position put on a grid of 65,536 cells along the
// longest side of the scene's bounding box (`min`, `max`), measured from
// `min`; each face begun at its least vertex, keeping its winding, and
// hashed (XXH3-128); the faces' hashes summed, half by half, so that their
// order does not matter, and the sums hashed (XXH3-128, 32 hex digits)
// with the number of faces and the box's longest side to six digits. It ignores vertex and face order, the file format,
// node structure (a mesh placed twice is the same as two copies), every
// attribute but positions, and where the model stands (a uniform
// translation). It does not ignore scale, rotation, mirroring, winding or
// topology (a quad and its two triangles differ). Positions closer than a
// cell may land in one cell or two, so a model saved with rounded
// coordinates can fingerprint apart from its original. Empty when the
// scene places no face with finite positions.
std::string GeometryFingerprint(const aiScene& scene, const aiVector3D& min, const aiVector3D& max);
