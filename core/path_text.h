// Paths and the program's texts. Every text of the program is UTF-8, but a narrow string
// turned into a std::filesystem::path, or read back from one with string(), is in the ANSI
// code page on Windows: a path with letters outside it ("C:\Users\Łukasz", or "é" written as
// UTF-8) then names another file. Paths cross into and out of texts only through these; on
// Linux both are plain copies.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace hushway::core {

// The path a UTF-8 text names.
std::filesystem::path PathFromUtf8(std::string_view text);
// The path as UTF-8 text, for messages, logs and JSON.
std::string Utf8(const std::filesystem::path& path);

// std::fopen for a path: through the wide-character call on Windows, so that any path opens.
// `mode` is fopen's ("a", "wb"...); null with errno set when it fails.
std::FILE* OpenPath(const std::filesystem::path& path, const char* mode);

}  // namespace hushway::core
