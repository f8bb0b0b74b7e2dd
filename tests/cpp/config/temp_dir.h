#pragma once
// Moved to testing/support/temp_dir.h.
#include "testing/support/temp_dir.h"
