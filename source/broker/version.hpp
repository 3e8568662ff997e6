#pragma once

// The broker's version text and the number that pairs it with its client library.
constexpr const char* ServerVersion = "2.1.19";
constexpr int CompatibilityNumber = 2;
