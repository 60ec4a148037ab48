#pragma once
#include "tolm_util/net/parse_uint.h"
