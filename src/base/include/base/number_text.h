// Numbers as the text our lines show.
#pragma once

#include <string>

namespace corvella {

// The shortest text that reads back to the same float ("6", "-50", "0.6").
std::string shortest_text(float value);

}  // namespace corvella
