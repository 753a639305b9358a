#pragma once
// A point or displacement in the game world: three single-precision floats, 12 bytes on the wire.

#include <cmath>

struct Vector3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    friend bool operator==(const Vector3&, const Vector3&) = default;

    friend Vector3 operator+(Vector3 a, Vector3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
    friend Vector3 operator-(Vector3 a, Vector3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
    friend Vector3 operator*(Vector3 a, float k) { return {a.x * k, a.y * k, a.z * k}; }

    float length() const { return std::sqrt(x * x + y * y + z * z); }
};

// `origin` + `direction` × `distance`, with the distance kept in double precision so that a
// point far along a path comes out as close as a float can hold it.
inline Vector3 pointAlong(Vector3 origin, Vector3 direction, double distance) {
    return {static_cast<float>(origin.x + direction.x * distance),
            static_cast<float>(origin.y + direction.y * distance),
            static_cast<float>(origin.z + direction.z * distance)};
}
