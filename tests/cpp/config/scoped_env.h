#pragma once
// Moved to testing/support/scoped_env.h.
#include "testing/support/scoped_env.h"
