// `sync --pretty`: indentation streamed over the text, token by token, so
// that memory stays the same whatever the nesting (no tree is built).
#pragma once

#include <cstddef>
#include <cstdio>

namespace vaultctl {

// Nesting deeper than this is printed at this indentation, so that the output
// grows with the input, not with the square of its depth.
constexpr std::size_t kMaxIndentLevels = 64;

// Writes the JSON text indented by two spaces per level, as one document
// followed by a line end; strings keep their bytes, except that control
// characters (C0, DEL, C1), line and paragraph separators and bidirectional
// overrides come out as \u escapes of the same value. False when out fails.
bool print_pretty(const char *text, std::size_t len, std::FILE *out);

}  // namespace vaultctl
