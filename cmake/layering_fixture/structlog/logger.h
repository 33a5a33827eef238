#pragma once
#include "schema/text.h"
