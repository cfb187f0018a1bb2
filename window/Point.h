// A screen position.
#pragma once

#include <cstdint>

class Point {
public:
    Point() = default;
    Point(std::int32_t px, std::int32_t py) : x(px), y(py) { }
    Point(const Point&) = default;
    Point& operator=(const Point&) = default;
    virtual ~Point() = default;

    bool operator==(const Point& other) const { return x == other.x && y == other.y; }

    std::int32_t x = 0;
    std::int32_t y = 0;
};
