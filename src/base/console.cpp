#include "base/console.h"

#include <cstdio>

namespace corvella {

namespace {

void write_whole(std::FILE* stream, std::string_view text) {
  // One fwrite holds the stream's lock for the whole line, so lines from several threads
  // never interleave; the flush hands it to the pipe before the next line is built.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void make_stdout_line_buffered() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

void print_out(std::string_view text) { write_whole(stdout, text); }

void print_err(std::string_view text) { write_whole(stderr, text); }

}  // namespace corvella
