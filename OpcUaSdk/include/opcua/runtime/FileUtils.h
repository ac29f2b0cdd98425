#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TEV::OpcUa::Utils {

// Who may read a file written by saveStringToFile / saveBytesToFile.
// OwnerOnly is for private keys: the file gets mode 0600 and every folder the
// write has to create gets mode 0700.
enum class FileAccess { Default, OwnerOnly };

// Reads a file into `content`. In line mode every line is followed by "\n" and
// one more "\n" closes the text (an empty file gives two newlines). Returns the
// length of `content`, or -1 when the file cannot be opened or read; `content`
// is then left unchanged.
int32_t readFileToString(const std::string& path, std::string& content, bool lineMode);

// The writers create missing folders, write into a temporary file beside the
// target and rename it over the target, so the target holds either its old or
// its complete new content, never a partial one. They return an empty text on
// success and the error otherwise. Note the order: content first, path second.
std::string saveStringToFile(const std::string& content, const std::string& path,
                             FileAccess access = FileAccess::Default);
std::string saveBytesToFile(const std::vector<uint8_t>& bytes, const std::string& path,
                            FileAccess access = FileAccess::Default);

// Empties `bytes` and fills it with the file's content; a file that cannot be
// opened is not an error (empty text, no bytes).
std::string readBytesFromFile(const std::string& path, std::vector<uint8_t>& bytes);

// Full paths of the entries of `folder` (files and sub-folders, not recursive,
// unsorted). A missing folder gives an empty list and no error.
std::string getFilesInFolder(const std::string& folder, std::vector<std::string>& files);

// Copies `defaultFile` to `targetFile` when nothing exists at the target yet;
// reports on standard output / standard error only.
void copyFileIfDoesNotExist(const std::string& defaultFile, const std::string& targetFile);

// True for an existing regular file (symbolic links followed); never throws.
bool fileExists(const std::string& path);

std::string combinePath(const std::string& folder, const std::string& name);

// Removes the file or empty folder at `path`. Returns "Failed to delete file [path]."
// when nothing was there; other file-system errors are thrown as
// boost::filesystem::filesystem_error.
std::string deleteFile(const std::string& path);

// Replaces the extension (from the last "." of the last element on) by
// `newExtension`, which carries its own dot; appends it when there is none.
std::string changeFileExtension(const std::string& path, const std::string& newExtension);

} // namespace TEV::OpcUa::Utils
