#pragma once
// The shell's update routes: the release check, the streamed download of the offered
// package and its verification before the controller opens it. Start-up hands the
// handlers to the shell server by path; the route table keeps their guard and method
// rules, and the handlers check the method again so they answer correctly wherever
// they are served.
//
// Thread-safety: the handlers keep no state of their own; the update service has its
// own locks. Events of a download are written by the request's own coroutine only.

#include <map>
#include <memory>
#include <string>

#include "core/server/http_server.h"

namespace pelmora {

class updateService;

// "/api/updates/check", "/api/updates/download" and "/api/updates/verify".
std::map<std::string, httpHandler> updateRoutes(std::shared_ptr<updateService> service);

}  // namespace pelmora
