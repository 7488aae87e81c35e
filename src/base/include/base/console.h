// Lines on standard output and standard error, each written in one piece and flushed at once,
// so that readers on a pipe see whole lines in order whatever thread wrote them.
#pragma once

#include <string_view>

namespace corvella {

// Makes standard output line-buffered even on a pipe, so stdio users elsewhere keep line order.
void make_stdout_line_buffered();

// `text` must already end with its line feed.
void print_out(std::string_view text);
void print_err(std::string_view text);

}  // namespace corvella
