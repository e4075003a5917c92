// vantrel debug decode [FILE]: prints a record stream as JSON.
// vantrel debug encode TYPE: reads a record's JSON form, writes its stream.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "cli/command.h"
#include "volume/proto/dump.h"
#include "volume/proto/json.h"

namespace vantrel::cli {
namespace {

// Reads all of a file, or of standard input for "" or "-".
bool ReadAll(const std::string& path, std::string* out) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (!path.empty() && path != "-") {
    file.open(path, std::ios::binary);
    // Returns before *out is touched, so the caller's string is unchanged when the file cannot be
    // opened.
    if (!file) return false;
    in = &file;
  }
  std::ostringstream buf;
  // Empty input sets the fail bit of buf, not of the input stream. The result is judged by the
  // input stream, so an empty file counts as read and gives "".
  buf << in->rdbuf();
  *out = std::move(buf).str();
  return !in->bad();
}

// Texts that are not UTF-8 are already in hex; replace guards names.
std::string Compact(const proto::Json& j) {
  // With the replace handler, invalid UTF-8 becomes a replacement character; the default handler
  // would throw.
  return j.dump(-1, ' ', false, proto::Json::error_handler_t::replace);
}

// Indented JSON whose short objects and arrays stay on one line, so that a
// field definition or a block reads as one line.
void Pretty(const proto::Json& j, size_t indent, std::string* out) {
  constexpr size_t kWidth = 100;
  std::string flat = Compact(j);
  // Scalars and empty containers are never broken. At indent 2 a value of 98 bytes stays on one
  // line and one of 99 is split. The key and the comma are not counted, so a line can run somewhat
  // past kWidth.
  if (!j.is_structured() || j.empty() || indent + flat.size() <= kWidth) {
    *out += flat;
    return;
  }
  bool object = j.is_object();
  *out += object ? "{\n" : "[\n";
  size_t i = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++i) {
    out->append(indent + 2, ' ');
    // The key goes through Json as well, which gives it quotes and escapes. Only objects have
    // keys, hence the test.
    if (object) *out += Compact(proto::Json(it.key())) + ": ";
    Pretty(*it, indent + 2, out);
    *out += i + 1 < j.size() ? ",\n" : "\n";
  }
  out->append(indent, ' ');
  *out += object ? "}" : "]";
}

// CLI11 fills these while parsing, and Decode reads them afterwards.
struct DecodeOptions {
  std::string path;
  bool valueOnly = false;
  bool pretty = false;
  bool bytes = false;
};

// One line per message; what was read whole is printed before the reason
// decoding stopped, so the output shows how far a bad stream got.
int Decode(const DecodeOptions& o) {
  std::string stream;
  if (!ReadAll(o.path, &stream))
    return Fail("debug decode: cannot read " + (o.path.empty() ? "standard input" : o.path));
  std::string text;
  proto::DumpStop stop;
  if (o.bytes) {
    stop = proto::ListBytes(stream, &text);
  } else {
    stop = proto::DumpMessages(stream, [&](proto::Json m) {
      // Type definitions carry no "value", so --value drops them and leaves only what encode can
      // read back.
      if (o.valueOnly && !m.contains("value")) return;
      const proto::Json& shown = o.valueOnly ? m["value"] : m;
      if (o.pretty) {
        Pretty(shown, 0, &text);
      } else {
        text += Compact(shown);
      }
      text += "\n";
    });
  }
  // The flush makes a failed write show in the check that follows. The stop status is examined
  // only after that, so a bad stream still yields its readable part on standard output together
  // with exit code 1.
  std::cout << text << std::flush;
  if (!std::cout.good()) return Fail("debug decode: cannot write the output");
  if (!stop.status.ok()) return Fail("debug decode: stopped " + stop.Describe());
  return 0;
}

int Encode(const std::string& type) {
  // Checked before anything is read, so the user is not left typing input for a stream that would
  // then be refused.
  if (isatty(STDOUT_FILENO)) return Fail("debug encode: the stream is binary; send it to a file or a pipe");
  std::string text;
  if (!ReadAll("", &text)) return Fail("debug encode: cannot read standard input");
  // With exceptions off, bad JSON comes back as a discarded value, which gets a message of this
  // command's own.
  proto::Json value = proto::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail("debug encode: standard input is not JSON");
  auto stream = proto::EncodeJson(type, value);
  if (!stream.ok()) {
    std::string known;
    for (auto n : proto::RecordNames()) known += (known.empty() ? "" : " ") + std::string(n);
    // The list of names is added only when the message from EncodeJson begins with "no record".
    // Rewording that message there would silently drop the hint.
    std::string hint = stream.status().message().starts_with("no record")
                           ? " (known: " + known + "; \"[]Name\" for a list)"
                           : "";
    return Fail("debug encode: " + stream.status().message() + hint);
  }
  // fwrite may only fill the buffer, so an error such as a full disk can first appear at the
  // flush; both results are needed.
  if (std::fwrite(stream->data(), 1, stream->size(), stdout) != stream->size() ||
      std::fflush(stdout) != 0)
    return Fail("debug encode: cannot write the output");
  return 0;
}

void SetUpDecode(CLI::App* decode) {
  auto o = std::make_shared<DecodeOptions>();
  decode->add_option("FILE", o->path, "The stream; standard input when absent or \"-\"");
  // The two options are kept so that --bytes can exclude them: the byte listing is not JSON, and
  // neither flag has a meaning for it. CLI11 then reports the combination as a usage error before
  // Decode runs.
  auto* value =
      decode->add_flag("--value", o->valueOnly, "Print only the value, in the form encode reads");
  auto* pretty = decode->add_flag("--pretty", o->pretty, "Indent what is printed");
  decode->add_flag("--bytes", o->bytes,
                   "Print the bytes instead, each field and value annotated, offsets in decimal")
      ->excludes(value)
      ->excludes(pretty);
  decode->footer(
      "Prints one JSON object per message: the type definitions, then the value.\n"
      "\"at\" and \"size\" give each message's place in the stream. On a bad stream the\n"
      "messages read whole are printed and the command says at which byte and where\n"
      "in the value decoding stopped, and why.\n"
      "Example: echo '{\"Label\":\"mac\"}' | vantrel debug encode HelloReq | vantrel debug decode");
  OnRun(decode, [o] { return Decode(*o); });
}

void SetUpEncode(CLI::App* encode) {
  auto type = std::make_shared<std::string>();
  encode->add_option("TYPE", *type, "The record's name, e.g. CommitReq, or []Op for a list")
      ->required();
  // This runs whenever the command tree is built, whichever command was asked for, so it should
  // stay cheap.
  std::string known;
  for (auto n : proto::RecordNames()) known += (known.empty() ? "" : " ") + std::string(n);
  encode->footer(
      "Reads the JSON form that \"debug decode --value\" prints: an object per record, fields\n"
      "by name in any order, fields left out are zero, byte strings in hex.\n"
      "Records: " + known);
  OnRun(encode, [type] { return Encode(*type); });
}

// Without a setup function this is a group, and BuildCommands makes it demand a subcommand. Its
// place before the other two does not matter, since the registry is sorted before the tree is
// built.
const Command kDebug("debug", "Look inside the system's records and files");
const Command kDecode(
    "debug decode", "Print a record stream (a service body, a segment's operation list) as JSON",
    SetUpDecode);
const Command kEncode("debug encode",
                      "Read a record's JSON form on standard input and write its stream",
                      SetUpEncode);

}  // namespace
}  // namespace vantrel::cli
