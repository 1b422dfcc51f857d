// Profile uploads through the backend API client's agents service.
#ifndef QX_PROF_API_SENDER_H_
#define QX_PROF_API_SENDER_H_

#include <memory>

#include "api_client/client.h"
#include "prof/prof.h"

namespace qx::prof {

// Adapts the API client to the ProfileSender interface, sharing ownership so the client lives at
// least as long as the sender. The pointer must not be null, because SendProfile dereferences it
// unchecked.
class ApiProfileSender final : public ProfileSender {
 public:
  explicit ApiProfileSender(std::shared_ptr<api_client::Client> client)
      : client_(std::move(client)) {}
  rt::Error SendProfile(uint64_t host, std::string_view agent, std::string_view kind,
                        const std::string& profile) override {
    // Only the error of the client's result is passed on.
    return client_->Agents.SendProfile(host, agent, kind, profile).error;
  }

 private:
  std::shared_ptr<api_client::Client> client_;
};

}  // namespace qx::prof

#endif  // QX_PROF_API_SENDER_H_
