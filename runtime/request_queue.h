// Request queues linked through the requests' reserved bytes.
#ifndef TALVEN_RUNTIME_REQUEST_QUEUE_H
#define TALVEN_RUNTIME_REQUEST_QUEUE_H

#include <stdint.h>

#include "host/host_runtime.h"

namespace talven::runtime {

// Keeps requests in arrival order; a request must leave its queue before it is appended again.
void queueAppend(RequestQueue *queue, DriverRequest *request);
DriverRequest *queueTakeFirst(RequestQueue *queue);
// 1 when found and unlinked, else 0.
int16_t queueRemove(RequestQueue *queue, DriverRequest *request);
int16_t queueCount(RequestQueue *queue);
DriverRequest *queueFirst(RequestQueue *queue);
// Null after the last request, or for one in no queue.
DriverRequest *queueNext(DriverRequest *request);

}  // namespace talven::runtime

#endif
