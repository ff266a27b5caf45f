/*
 * Provides the steady-timer code that users of the header link against.
 */
#include "core/base/lazy_deadline.h"

namespace pelmora {

template class basicLazyDeadline<boost::asio::steady_timer>;

}  // namespace pelmora
