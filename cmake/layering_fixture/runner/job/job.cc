#include "runner/job/job.h"
