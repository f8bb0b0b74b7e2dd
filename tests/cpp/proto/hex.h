#pragma once
// Moved to testing/support/hex.h.
#include "testing/support/hex.h"
