#pragma once
#include "structlog/logger.h"
