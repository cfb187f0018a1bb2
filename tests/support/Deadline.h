// How long a test waits for something that is to happen: a line of a
// program, a window, an answer. A wait ends as soon as its condition holds,
// so only a failing test waits this long. It is generous because a sanitizer
// build on a machine busy with other builds runs many times slower than a
// plain build on a quiet one.
#pragma once

inline constexpr int EndToEndMs = 30000;
