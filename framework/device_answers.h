// Device areas described to the host: geometry and address texts.
#ifndef TALVEN_FRAMEWORK_DEVICE_ANSWERS_H
#define TALVEN_FRAMEWORK_DEVICE_ANSWERS_H

#include "framework/driver_request.h"

namespace talven {

int answerGeometry(DriverRequest *request);     // REQ_GEOMETRY
int answerAddressText(DriverRequest *request);  // REQ_ADDRESS_TEXT

}  // namespace talven

#endif
