// The usage terms and third-party notices printed by -license.
#include "dbagent/options.h"

namespace qx::dbagent {
namespace {

// A raw string literal, so line breaks, indentation and quotes are printed exactly as they stand
// here. The text starts right after the opening parenthesis, which avoids an empty first line, and
// ends without a line break, which FinishParse adds. Parentheses and quotes may be used freely,
// but a closing parenthesis directly followed by a double quote would end the literal.
constexpr std::string_view kLicense =
    R"(Quorlax agent usage terms

This program is provided to Quorlax customers for monitoring the database
servers and hosts covered by their Quorlax subscription. It may be installed,
copied and run only for that purpose and only while the subscription is in
force. It may not be sold, rented, sublicensed or distributed to third
parties, and it may not be modified, decompiled or reverse engineered except
as the law expressly permits.

The program reads statistics, settings and, when configured to, samples of
query text from the servers it monitors, and sends them to the Quorlax
service. Options such as -disable-sampling, -disable-sampling-text and
-sample-text-whitelist limit what is sent.

THE PROGRAM IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE PROGRAM OR THE USE OR OTHER DEALINGS IN THE
PROGRAM.

Third-party components

This program links the following libraries, each under its own license,
whose full texts are installed with the operating system's packages:

  libpq (PostgreSQL client library)      PostgreSQL License
  libcurl                                curl License (MIT/X derivative)
  OpenSSL (libssl, libcrypto)            Apache License 2.0
  RE2                                    BSD 3-Clause License
  nlohmann/json                          MIT License
  zlib                                   zlib License
  pugixml                                MIT License
  gperftools                             BSD 3-Clause License)";

}  // namespace

// The view points at a literal with static storage, so it stays valid for the whole run and the
// caller frees nothing. It cannot be extended in place; FinishParse copies it into a string first.
std::string_view LicenseText() { return kLicense; }

}  // namespace qx::dbagent
