#pragma once

// Everything of the configuration in one include.

#include "config/builder.h"
#include "config/duration.h"
#include "config/enums.h"
#include "config/env.h"
#include "config/korvane_config.h"
#include "config/master_uri.h"
#include "config/properties.h"
#include "config/reloader.h"
#include "config/site_file.h"
