// Latent trait estimation (EAP and MAP) for dichotomous items. The
// operations are members of estimation (see estimation.h).
#ifndef QUENMIRE_DICHOTOMOUS_LATENT_TRAITS_H
#define QUENMIRE_DICHOTOMOUS_LATENT_TRAITS_H

#include "dichotomous/estimation.h"

namespace quenmire {

// log of the standard d-variate normal density at a point whose squared
// norm is `squares`: -squares / 2 - (d / 2) log(2 pi). Written as a sum so
// that it stays finite far from the origin.
double log_standard_normal_density(double squares, int dims);

}  // namespace quenmire

#endif
