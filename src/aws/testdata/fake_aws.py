#!/usr/bin/env python3
"""A loopback stand-in for AWS services and the instance metadata service.

Usage: fake_aws.py PORT CONFIG_JSON LOG_JSONL

Every signed request is checked with botocore's own Signature Version 4
signer for the key named in its Authorization header; a request whose
signature differs is refused with SignatureDoesNotMatch, as AWS does.
Each request is appended to LOG_JSONL (method, path, headers, decoded
parameters, the signature verdict) before it is answered.

CONFIG keys:
  keys        {access key id: secret}
  parameters  {path: [page, page, ...]}, a page a list of {Name, Value}
  script      {operation: [[status, code(, message)], ...]} refusals served first
  account     the account GetCallerIdentity names
  replies     {operation: [body, body, ...]} answers (XML or JSON text) of
              other operations, served in order, the last one repeated; a key
              "operation/Name=value" answers only requests with that parameter
              and goes before the plain one
  imds        {token: bool, role: name, credentials: {...},
               paths: {path under /latest/: body}}
"""
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

PORT = int(sys.argv[1])
CONFIG = json.load(open(sys.argv[2]))
LOG = sys.argv[3]
LOCK = threading.Lock()
SCRIPT = {k: list(v) for k, v in CONFIG.get("script", {}).items()}
REPLIES = {k: list(v) for k, v in CONFIG.get("replies", {}).items()}
IMDS_TOKEN = "imds-session-token"


def verify(method, path, headers, body):
    """Returns (ok, reason) for the request's signature."""
    auth = headers.get("authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return False, "no signature"
    fields = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    akid, date, region, service, _ = fields["Credential"].split("/")
    secret = CONFIG.get("keys", {}).get(akid)
    if secret is None:
        return False, "unknown key"
    signed = fields["SignedHeaders"].split(";")
    req = AWSRequest(method=method, url="http://%s%s" % (headers["host"], path), data=body,
                     headers={h: headers[h] for h in signed if h in headers})
    req.context["timestamp"] = headers.get("x-amz-date", "")
    if not req.context["timestamp"].startswith(date):
        return False, "date outside scope"
    signer = SigV4Auth(Credentials(akid, secret), service, region)
    canonical = signer.canonical_request(req)
    want = signer.signature(signer.string_to_sign(req, canonical), req)
    return want == fields["Signature"], "signature mismatch"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype, extra=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("x-amzn-RequestId", "req-%d" % id(self))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_PUT(self):
        self.handle_any("PUT")

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def handle_any(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        headers = {k.lower(): v for k, v in self.headers.items()}
        record = {"method": method, "path": self.path, "headers": headers}
        if self.path.startswith("/latest/"):
            self.log(record)
            return self.imds(method, headers)
        ok, reason = verify(method, self.path, headers, body)
        record["signature_ok"] = ok
        target = headers.get("x-amz-target", "")
        if target:
            record["operation"] = target.split(".", 1)[1]
            record["params"] = json.loads(body or b"{}")
        else:
            params = dict(urllib.parse.parse_qsl(body.decode(), keep_blank_values=True))
            record["operation"] = params.get("Action", "")
            record["params"] = params
        self.log(record)
        op = record["operation"]
        if not ok:
            code = "UnrecognizedClientException" if reason == "unknown key" else "SignatureDoesNotMatch"
            return self.refuse(bool(target), 403, code, "The request signature we calculated does not match")
        with LOCK:
            scripted = SCRIPT.get(op, [])
            step = scripted.pop(0) if scripted else None
        if step:
            return self.refuse(bool(target), step[0], step[1],
                               step[2] if len(step) > 2 else "scripted refusal")
        if op == "GetParametersByPath":
            return self.parameters(record["params"])
        if op == "GetCallerIdentity":
            return self.reply(200, "<GetCallerIdentityResponse><GetCallerIdentityResult>"
                              "<Account>%s</Account><Arn>arn:aws:iam::%s:user/qx</Arn>"
                              "</GetCallerIdentityResult><ResponseMetadata><RequestId>id-1"
                              "</RequestId></ResponseMetadata></GetCallerIdentityResponse>"
                              % (CONFIG.get("account", ""), CONFIG.get("account", "")), "text/xml")
        with LOCK:
            replies = None
            for key, listed in REPLIES.items():
                name, _, cond = key.partition("/")
                if name == op and cond:
                    pname, _, pvalue = cond.partition("=")
                    if str(record["params"].get(pname)) == pvalue:
                        replies = listed
                        break
            if replies is None:
                replies = REPLIES.get(op)
            body = (replies.pop(0) if len(replies) > 1 else replies[0]) if replies else None
        if body is not None:
            ctype = "application/x-amz-json-1.1" if target else "text/xml"
            return self.reply(200, body, ctype)
        return self.refuse(bool(target), 400, "InvalidAction", "unknown operation " + op)

    def log(self, record):
        with LOCK, open(LOG, "a") as f:
            f.write(json.dumps(record) + "\n")

    def refuse(self, json_protocol, status, code, message):
        if json_protocol:
            return self.reply(status, json.dumps({"__type": "com.amazonaws.ssm#" + code,
                                                  "message": message}),
                              "application/x-amz-json-1.1")
        return self.reply(status, "<ErrorResponse><Error><Type>Sender</Type><Code>%s</Code>"
                          "<Message>%s</Message></Error><RequestId>id-err</RequestId>"
                          "</ErrorResponse>" % (code, message), "text/xml")

    def parameters(self, p):
        pages = CONFIG.get("parameters", {}).get(p.get("Path"), [[]])
        token = p.get("NextToken", "")
        index = int(token.split("-")[1]) if token else 0
        out = {"Parameters": [dict(q, Type="SecureString") for q in pages[index]]}
        if index + 1 < len(pages):
            out["NextToken"] = "page-%d" % (index + 1)
        return self.reply(200, json.dumps(out), "application/x-amz-json-1.1")

    def imds(self, method, headers):
        conf = CONFIG.get("imds", {})
        if self.path == "/latest/api/token":
            if method == "PUT" and conf.get("token"):
                return self.reply(200, IMDS_TOKEN, "text/plain")
            return self.reply(403, "", "text/plain")
        if conf.get("token") and headers.get("x-aws-ec2-metadata-token") != IMDS_TOKEN:
            return self.reply(401, "", "text/plain")
        base = "/latest/meta-data/iam/security-credentials/"
        role = conf.get("role")
        if role and self.path == base:
            return self.reply(200, role + "\n", "text/plain")
        if role and self.path == base + role:
            return self.reply(200, json.dumps(conf["credentials"]), "application/json")
        body = conf.get("paths", {}).get(self.path[len("/latest/"):])
        if body is not None:
            return self.reply(200, body, "text/plain")
        return self.reply(404, "", "text/plain")


ThreadingHTTPServer.allow_reuse_address = True
ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
