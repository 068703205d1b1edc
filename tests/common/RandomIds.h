#pragma once

#include <QString>

// digits random upper-case hexadecimal digits.
QString randomHex(int digits);
// A fresh machine identifier as the app makes them: 32 upper-case hexadecimal digits.
QString randomMachine();
