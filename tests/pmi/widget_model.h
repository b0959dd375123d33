// The model application of the widget tests and benchmark: instance state objects of cars, object k holding
// (after the 8-byte prefix) the JSON state below. Shared by the client that stores them and by the tests that
// compute the widgets' results themselves.
#pragma once

#include <string>

namespace widget_model {

inline int region(int k) {
    return k % 5;
}
inline double temperature(int k) {
    return (k % 97) + 0.5; // exact in binary: sums and extremes compare exactly
}
inline int speed(int k) {
    return k % 13;
}
inline bool hot(int k) {
    return k % 97 > 80;
}

inline std::string state(int k) {
    std::string s(8, '\x07');
    s += "{\"Id\":\"car-" + std::to_string(k) + "\",\"Region\":\"r" + std::to_string(region(k)) +
         "\",\"Temperature\":" + std::to_string(temperature(k)) + ",\"Speed\":" + std::to_string(speed(k)) +
         ",\"Hot\":" + (hot(k) ? "true" : "false") + "}";
    return s;
}

} // namespace widget_model
