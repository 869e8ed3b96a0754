// Reading a whole file into memory.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace files {

// The file's bytes. Fails with "<path>: <reason>" ("../config.yaml: No such
// file or directory"; a directory fails with "Is a directory").
Result<std::string> readWholeFile(const std::filesystem::path& file);

}  // namespace files
