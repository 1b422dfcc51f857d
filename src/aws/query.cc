/*
 * Encodes an operation as a form body, sends it and finds the useful part of the XML reply.
 * CallQuery joins these steps and gives the client ParseQueryError for reading refusals. Both look
 * elements up by name at any depth, so the differing layouts of EC2 and the other services need no
 * separate code.
 */
#include "aws/query.h"

#include "aws/sigv4.h"

namespace qx::aws {
namespace {

// The first element called `name` at any depth under `node`.
pugi::xml_node Find(pugi::xml_node node, const char* name) {
  // The comparison is exact, including case. When nothing matches, pugixml returns an empty node,
  // which tests as false.
  return node.find_node([name](pugi::xml_node n) { return std::string_view(n.name()) == name; });
}

std::string RequestID(const pugi::xml_document& doc) {
  for (const char* name : {"RequestId", "RequestID"}) {
    if (pugi::xml_node n = Find(doc, name)) return n.child_value();
  }
  return "";
}

}  // namespace

// Numbering starts at 1, and an empty list adds no parameter at all.
void AddMemberList(QueryParams* params, std::string_view name,
                   const std::vector<std::string>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    params->emplace_back(std::string(name) + ".member." + std::to_string(i + 1), values[i]);
  }
}

void AddIndexedList(QueryParams* params, std::string_view name,
                    const std::vector<std::string>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    params->emplace_back(std::string(name) + "." + std::to_string(i + 1), values[i]);
  }
}

std::string EncodeQueryBody(std::string_view action, std::string_view version,
                            const QueryParams& params) {
  // Names and values are encoded one by one before being joined, so a '&' or '=' inside a value
  // does not split it. Parameters keep their given order.
  std::string body = "Action=" + URIEncode(action, false) + "&Version=" + URIEncode(version, false);
  for (const auto& [k, v] : params) body += "&" + URIEncode(k, false) + "=" + URIEncode(v, false);
  return body;
}

APIError ParseQueryError(const xnet::Response& resp) {
  APIError e;
  pugi::xml_document doc;
  // A body that is not XML skips this block and leaves the fallbacks below to fill the error.
  if (doc.load_buffer(resp.body.data(), resp.body.size())) {
    if (pugi::xml_node err = Find(doc, "Error")) {
      e.code = err.child_value("Code");
      e.message = err.child_value("Message");
    }
    // Read from the whole document because the id stands outside <Error>, and also when there is
    // no such element.
    e.request_id = RequestID(doc);
  }
  if (e.request_id.empty()) e.request_id = resp.header.Get("x-amzn-RequestId");
  if (e.code.empty()) e.code = "SerializationError";
  if (e.message.empty()) e.message = resp.status;
  return e;
}

rt::Result<QueryReply> CallQuery(Client& client, std::string_view action,
                                 const QueryParams& params) {
  xnet::Header h;
  h.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  auto resp = client.Send("POST", h, EncodeQueryBody(action, client.service().api_version, params),
                          ParseQueryError);
  if (!resp.ok()) return resp.error();
  QueryReply r;
  // `result` is a handle into this document, so the shared pointer must live as long as any node
  // taken from the reply is in use.
  r.doc = std::make_shared<pugi::xml_document>();
  if (!r.doc->load_buffer(resp->body.data(), resp->body.size())) {
    return NewAPIError({"SerializationError", "reply is not valid XML", resp->status_code,
                        resp->header.Get("x-amzn-RequestId")});
  }
  r.request_id = RequestID(*r.doc);
  // "DescribeDBInstances" looks for <DescribeDBInstancesResult>; without one, the root element
  // takes its place.
  std::string result_name = std::string(action) + "Result";
  r.result = Find(*r.doc, result_name.c_str());
  if (!r.result) r.result = r.doc->document_element();
  return r;
}

}  // namespace qx::aws
