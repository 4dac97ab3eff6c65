// The far-field evaluation of the expansion records, under the name its callers know: it lives with the record
// in the expansion module.
#pragma once

#include "expansion/evaluation.h"
