// files_internal.h — what the pieces of the Files unit share (files.cpp, files_merge.cpp).
#pragma once
#include <string>

#include "engine/files.h"
#include "replica/remote.h"

namespace Files {

// A line of the "files" debug category.
void debug(const std::string& text);

// The target's working directory, real and temporary paths of a new version.
extern Remote::RootCmd<Path::t, TargetPaths> setupTargetPathsCmd;

}  // namespace Files
