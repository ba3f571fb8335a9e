/*
 * Answers requests with files from one folder. The handler decodes the request path, cleans it,
 * appends it to the folder and looks at what is there: a regular file is sent, the root gives
 * index.html or a generated listing, and other cases get 404. ServeFile and Unescape report
 * failure by returning false and write no reply, so the caller can still choose a fallback.
 */
#include "pkg/api/static_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "pkg/api/router.h"

namespace pkg::api {
namespace {

// This is 16777216 bytes. ServeFile holds the whole file in memory, so the limit bounds that; a
// file of exactly this size is still sent.
constexpr off_t kMaxFileBytes = 16 << 20;

void NotFound(HttpResponse& res) {
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.WriteHeader(404);
  res.Write("404 page not found\n");
}

// The match is case-sensitive: photo.png gives image/png, photo.PNG the generic type at the end.
std::string ContentType(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

// %XX decoding of a path; false on a bad escape or a NUL byte.
bool Unescape(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Two hex digits must follow: "%41" becomes "A", while "%4" at the end is refused. Checking
    // them first keeps std::stoi from throwing.
    if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      return false;
    }
    char c = static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
    // A NUL would end the C string given to stat early, so a different path would be looked up.
    if (c == '\0') return false;
    out += c;
    i += 2;
  }
  return true;
}

bool ServeFile(const std::string& file, HttpResponse& res) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  // Copying an empty file sets failbit on buf, but str() still returns an empty string, so the
  // reply is 200 with no content.
  buf << in.rdbuf();
  res.SetHeader("Content-Type", ContentType(file));
  res.WriteHeader(200);
  res.Write(buf.str());
  return true;
}

}  // namespace

std::string DefaultWebDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe = "/usr/local/bin/mp-strandway/pathwarden";
  return (exe.parent_path() / "web").string();
}

HttpHandler NewStaticHandler(std::string dir) {
  return [dir = std::move(dir)](const HttpRequest& req, HttpResponse& res) {
    std::string decoded;
    if (!Unescape(req.path, decoded)) {
      NotFound(res);
      return;
    }
    // Decoding has to come first: "%2e%2e" turns into ".." only in Unescape, and CleanPath must
    // see it in that form.
    std::string name = CleanPath(decoded);  // no ".." can leave the folder
    std::string full = dir + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) {
      NotFound(res);
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!ServeFile(full, res)) NotFound(res);
      return;
    }
    if (name != "/") {
      NotFound(res);  // folders are not listed
      return;
    }
    // A missing or oversized index.html makes ServeFile return false, and the listing takes over.
    if (ServeFile(dir + "/index.html", res)) return;
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
    }
    // readdir gives no fixed order; sorting keeps the page stable between requests.
    std::sort(names.begin(), names.end());
    std::string page = "<pre>\n";
    for (const auto& n : names) {
      std::string safe;
      for (char c : n) {
        if (c == '<')
          safe += "&lt;";
        else if (c == '>')
          safe += "&gt;";
        else if (c == '&')
          safe += "&amp;";
        else if (c == '"')
          safe += "&#34;";
        else
          safe += c;
      }
      page += "<a href=\"" + safe + "\">" + safe + "</a>\n";
    }
    page += "</pre>\n";
    res.SetHeader("Content-Type", "text/html; charset=utf-8");
    res.WriteHeader(200);
    res.Write(page);
  };
}

}  // namespace pkg::api
