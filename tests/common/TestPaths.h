#pragma once

#include <QString>

// The checkout the tests were built from (CTest passes it in PLUMEX_SOURCE_DIR).
QString plumexSourceDir();
