// The parameter store: integer values from an INI file the host names.
#ifndef TALVEN_RUNTIME_PARAMETER_STORE_H
#define TALVEN_RUNTIME_PARAMETER_STORE_H

#include <stdint.h>

namespace talven::runtime {

// Returns 0 when the file can be read now, -1 otherwise.
int setParameterFile(const char *path);
int32_t paramGetInt(const char *section, const char *key, int32_t defaultValue);

}  // namespace talven::runtime

#endif
