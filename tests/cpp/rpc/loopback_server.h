#pragma once
// Moved to testing/support/loopback_server.h.
#include "testing/support/loopback_server.h"
