/*
 * Serves the generated key arrays, their sizes checked at compile time; the pointers refer to
 * static storage and must not be freed.
 */
#include "firmware.h"

#include "builtin_key_data.h" // generated from FLASHPOST_PUBLIC_KEY at build time

static_assert(sizeof k_builtin_modulus == BUILTIN_KEY_MODULUS_SIZE, "RSA-2048 modulus");
static_assert(sizeof k_builtin_exponent == BUILTIN_KEY_EXPONENT_SIZE, "3-byte exponent");

const unsigned char *builtin_key_modulus() { return k_builtin_modulus; }

const unsigned char *builtin_key_exponent() { return k_builtin_exponent; }
