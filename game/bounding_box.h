#pragma once
// An axis-aligned box, kept as two corners and the half sizes the hit test uses.

#include <algorithm>

#include "game/vector3.h"

struct BoundingBox {
    Vector3 min;
    Vector3 max;
    Vector3 halfExtent;

    // Stores both corners; each half size is the larger of -min and max on its axis.
    void setCorners(Vector3 first, Vector3 second) {
        min = first;
        max = second;
        halfExtent = {std::max(-min.x, max.x), std::max(-min.y, max.y), std::max(-min.z, max.z)};
    }
};
