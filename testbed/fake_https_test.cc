// The fake backend speaks real HTTPS: a stock libcurl client that trusts
// only its CA reaches it, and what the client sent is recorded.
#include "testbed/fake_https.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace qx::testbed {
namespace {

// Drives the fake backend through real libcurl transfers and compares what the client received
// with what the server recorded. Fetch makes one request on a new handle and returns a Reply,
// whose body and headers are both gathered by Collect. Collect must return the full byte count,
// because libcurl aborts the transfer on a smaller one.
size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

struct Reply {
  CURLcode code;
  long status;
  std::string body;
  std::string headers;
};

// A non-empty gz_body makes the request a POST marked as gzip; an empty one leaves it a plain GET.
Reply Fetch(const FakeHttps& srv, const std::string& url, const std::string& gz_body) {
  CURL* c = curl_easy_init();
  Reply r{};
  curl_blob ca{const_cast<char*>(srv.ca_pem().data()), srv.ca_pem().size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  // An empty proxy string overrides the proxy environment variables, which could otherwise divert
  // loopback traffic.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_slist* h = curl_slist_append(nullptr, "Content-Encoding: gzip");
  if (!gz_body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    // libcurl does not copy POSTFIELDS, so gz_body must outlive the perform call. The explicit
    // size is needed because gzip data can contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, gz_body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(gz_body.size()));
  }
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return r;
}

TEST(FakeHttpsTest, RecordsRequestsAndPlaysScript) {
  FakeHttps srv;
  srv.Enqueue(Respond(503, "down", {{"X-Test", "1"}}));
  Reply r = Fetch(srv, srv.url() + "/v2/events?b=2&a=1", Gzip("{\"a\":1}"));
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "down");
  EXPECT_NE(r.headers.find("HTTP/1.1 503 Service Unavailable"), std::string::npos);
  EXPECT_NE(r.headers.find("X-Test: 1"), std::string::npos);

  // The queue held a single response, so this request falls through to the default 200.
  r = Fetch(srv, srv.localhost_url() + "/x", "");
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v2/events");
  EXPECT_EQ(reqs[0].query, "b=2&a=1");
  EXPECT_EQ(reqs[0].body, "{\"a\":1}");
  EXPECT_TRUE(reqs[0].gunzip_ok);
  EXPECT_EQ(reqs[0].Header("content-encoding"), "gzip");
  EXPECT_EQ(reqs[1].method, "GET");
}

TEST(FakeHttpsTest, UntrustedClientFailsAndTruncatedGzipIsFlagged) {
  FakeHttps srv;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, (srv.url() + "/").c_str());
  // With no CA loaded, verification of the server certificate fails and the transfer cannot
  // succeed.
  curl_easy_setopt(c, CURLOPT_CAINFO, "/dev/null");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  EXPECT_NE(curl_easy_perform(c), CURLE_OK);
  curl_easy_cleanup(c);

  std::string gz = Gzip("hello world");
  std::string out;
  EXPECT_TRUE(Gunzip(gz, &out));
  EXPECT_EQ(out, "hello world");
  // A gzip stream ends in an 8-byte trailer, CRC then length; cutting 4 bytes leaves the text
  // decodable but the stream incomplete.
  EXPECT_FALSE(Gunzip(gz.substr(0, gz.size() - 4), &out));
}

TEST(FakeHttpsTest, PlainHttpAndDelay) {
  FakeHttps srv(FakeHttps::Options{.tls = false});
  srv.SetHandler([](const RecordedRequest& req) {
    ScriptedResponse r = Respond(200, req.path);
    r.delay = std::chrono::milliseconds(50);
    return r;
  });
  Reply r = Fetch(srv, srv.url() + "/echo", "");
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, "/echo");
}

}  // namespace
}  // namespace qx::testbed
