#include "structlog/logger.h"
