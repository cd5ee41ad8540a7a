/* The host runtime's operations, one row each: the ordinal's constant and
   number, the exported name, the member of the driver's table, and the
   function type (result, parameters, and the parameters' names for code
   that forwards a call). Everything that names the operations one by one
   expands this list: the ordinal constants and prototypes, the driver's
   table and its resolver, the Windows import table, the runtime's export
   table and the tests' runtimes. The two .def files of the Windows build
   are checked against it by a test.

   Expanded where DriverRequest, RequestQueue, HostPortBlock and
   PortEventProc are declared (host/host_runtime.h). */
#ifndef TALVEN_HOST_RUNTIME_OPERATIONS_H
#define TALVEN_HOST_RUNTIME_OPERATIONS_H

/* clang-format off */
#define TALVEN_RUNTIME_OPERATIONS(X)                                                                        \
    X(ORD_REPORT_DRIVER_ERROR, 13, ReportDriverError, reportDriverError, void,                              \
      (DriverRequest *request), (request))                                                                  \
    X(ORD_QUEUE_APPEND, 20, QueueAppend, queueAppend, void,                                                 \
      (RequestQueue *queue, DriverRequest *request), (queue, request))                                      \
    X(ORD_QUEUE_TAKE_FIRST, 21, QueueTakeFirst, queueTakeFirst, DriverRequest *,                            \
      (RequestQueue *queue), (queue))                                                                       \
    X(ORD_QUEUE_REMOVE, 22, QueueRemove, queueRemove, int16_t,                                              \
      (RequestQueue *queue, DriverRequest *request), (queue, request))                                      \
    X(ORD_QUEUE_COUNT, 23, QueueCount, queueCount, int16_t,                                                 \
      (RequestQueue *queue), (queue))                                                                       \
    X(ORD_QUEUE_FIRST, 24, QueueFirst, queueFirst, DriverRequest *,                                         \
      (RequestQueue *queue), (queue))                                                                       \
    X(ORD_QUEUE_NEXT, 25, QueueNext, queueNext, DriverRequest *,                                            \
      (DriverRequest *request), (request))                                                                  \
    X(ORD_SERIAL_SUPPORT_LOAD, 30, SerialSupportLoad, serialSupportLoad, int16_t,                           \
      (int32_t value0, int32_t value1, int32_t value2, int32_t value3, int32_t value4),                     \
      (value0, value1, value2, value3, value4))                                                             \
    X(ORD_SERIAL_SUPPORT_RELEASE, 31, SerialSupportRelease, serialSupportRelease, void,                     \
      (void), ())                                                                                           \
    X(ORD_PORT_OPEN, 33, PortOpen, portOpen, int16_t,                                                       \
      (const char *portName, HostPortBlock *block, int16_t *openParameter),                                 \
      (portName, block, openParameter))                                                                     \
    X(ORD_PORT_SET_EVENT_PROC, 34, PortSetEventProc, portSetEventProc, int16_t,                             \
      (int16_t portHandle, PortEventProc proc, int16_t portNumber, int16_t eventKind),                      \
      (portHandle, proc, portNumber, eventKind))                                                            \
    X(ORD_PORT_CHECK, 35, PortCheck, portCheck, int16_t,                                                    \
      (int16_t portHandle), (portHandle))                                                                   \
    X(ORD_PORT_READ, 37, PortRead, portRead, int16_t,                                                       \
      (int16_t portHandle, uint8_t *destination, int16_t *count), (portHandle, destination, count))         \
    X(ORD_PORT_WRITE, 38, PortWrite, portWrite, int16_t,                                                    \
      (int16_t portHandle, const uint8_t *source, int16_t count), (portHandle, source, count))              \
    X(ORD_PORT_BOARD_PARAM, 45, PortBoardParam, portBoardParam, void,                                       \
      (int16_t portHandle, const char *key, char destination[256]), (portHandle, key, destination))         \
    X(ORD_PORT_INIT_CHANNEL, 49, PortInitChannel, portInitChannel, int16_t,                                 \
      (HostPortBlock *block, DriverRequest *request), (block, request))                                     \
    X(ORD_PARAM_GET_INT, 62, ParamGetInt, paramGetInt, int32_t,                                             \
      (const char *section, const char *key, int32_t defaultValue), (section, key, defaultValue))
/* clang-format on */

#endif
