/*
 * Serves the interface's pages from resources inside the executable. The scheme is registered
 * before QApplication exists; load_interface_page later installs the handler on the web profile,
 * and each request then maps its path to a resource, with the content policy written into HTML.
 */
#include "shell/scheme.hpp"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QMimeDatabase>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace tess::shell {

void register_interface_scheme() {
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                  QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void InterfaceSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  QString path = QDir::cleanPath(job->requestUrl().path());
  if (path.isEmpty() || path == "/") path = "/index.html";
  // Refuses any ".." left after cleaning, even within a name such as "/a..b.js".
  if (path.contains("..")) {
    job->fail(QWebEngineUrlRequestJob::UrlInvalid);
    return;
  }
  QString resource = path == "/qwebchannel.js" ? QStringLiteral(":/qtwebchannel/qwebchannel.js")
                                               : QStringLiteral(":/interface") + path;
  QFile file(resource);
  if (!file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  QByteArray body = file.readAll();
  QByteArray mime = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension).name().toUtf8();
  if (path.endsWith(".js") || path.endsWith(".mjs")) mime = "text/javascript";
  if (path.endsWith(".html")) {
    // Qt 6.4 offers no response headers for custom schemes; the policy goes in as a meta tag,
    // first thing in <head>, so it governs every script and style of the page.
    QByteArray meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                      policy_.toUtf8() + "\">";
    // Only a literal "<head>" matches, and 6 is its length: found at 21, the tag goes in at 27.
    // Otherwise the tag leads the document.
    int head = body.indexOf("<head>");
    if (head >= 0) {
      body.insert(head + 6, meta);
    } else {
      body.prepend(meta);
    }
    mime = "text/html";
  }
  // The job owns the buffer, which must outlive this function because the engine reads it after
  // reply() returns.
  auto* buffer = new QBuffer(job);
  buffer->setData(body);
  buffer->open(QIODevice::ReadOnly);
  job->reply(mime, buffer);
}
}  // namespace tess::shell
