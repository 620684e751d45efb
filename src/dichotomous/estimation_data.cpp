#include "dichotomous/estimation_data.h"
