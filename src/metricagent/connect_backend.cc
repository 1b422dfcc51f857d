/*
 * Forwards the connection loop's credential and assert calls to the API client, and copies the
 * HTTP side of each credential reply into a Response.
 */
#include "metricagent/connect_backend.h"

namespace qx::metricagent {
namespace {

// Clears resp first, so a struct reused between calls keeps no old status; without an HTTP
// response it stays cleared.
void Fill(const api_client::Reply& r, CredentialsBackend::Response* resp) {
  *resp = {};
  if (!r.response) return;
  resp->received = true;
  resp->status = r.response->StatusCode;
  resp->credential_type = r.response->Header.Get("X-Qx-Meta-Credential-Type");
}

}  // namespace

rt::Error APICredentials::GetCredentials(uint64_t host, std::string_view host_type, Creds* out,
                                         Response* resp) {
  auto r = client_->Hosts.GetCredentials(host, host_type);
  Fill(r, resp);
  // On an error the caller's map is left untouched.
  if (!r.error) *out = std::move(r.value);
  return r.error;
}

rt::Error APICredentials::SetCredentials(uint64_t host, std::string_view host_type,
                                         const Creds& creds, Response* resp) {
  auto r = client_->Hosts.SetCredentials(host, host_type, creds);
  Fill(r, resp);
  return r.error;
}

rt::Error APICredentials::CreateAsserts(const std::vector<api_client::Assert>& asserts) {
  return client_->Asserts.Create(asserts).error;
}

}  // namespace qx::metricagent
