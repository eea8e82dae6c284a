// The route tree: one tree per method, one node per path segment. Exact segments are tried
// before a `:name` parameter, and a parameter before a `*name` catch-all; when a deeper segment
// fails to match the search backs up and tries the next kind, so /a/new/x still reaches
// /a/:id/x when only /a/new exists beside it.
#include <chrono>
#include <stdexcept>

#include <boost/json/serialize.hpp>

#include "base/http/internal.hpp"
#include "base/metrics/metrics.hpp"

namespace base::http {

namespace {

// Registers routes and runs requests through them. Registration joins a group's base path with the
// relative one, copies the middleware gathered so far into the route's own chain and hangs that
// chain on a tree node. For a request, Route picks the node and leaves its chain and counters in
// the Context; Dispatch then runs that chain through Context::Next and records the outcome. No
// lock guards the trees or the no-route chain, and several I/O threads read them, so registration
// has to be finished before serving starts.
struct Node {
  std::string segment;
  std::vector<std::unique_ptr<Node>> statics;
  std::unique_ptr<Node> param;
  // Kept on the parent rather than in the child node, so one position in the tree has a single
  // parameter name for a method.
  std::string paramName;
  std::unique_ptr<Node> catchAll;
  std::string catchAllName;
  // Empty on a node that is only a step towards longer routes; Match treats ending there as a
  // miss.
  std::optional<HandlerChain> chain;
  metrics::RouteStats* stats = nullptr;  // set with chain
  bool runsInline = false;                // HandleInline
};

using Params = std::vector<std::pair<std::string, std::string>>;

// Splits "/a/b/" into {"a", "b", ""}; a path must start with '/'.
void SplitPath(std::string_view path, std::vector<std::string_view>& out) {
  out.clear();
  // Skips the leading '/', so "/" gives one empty segment. The pieces are views into `path`, which
  // must outlive them.
  std::size_t start = 1;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// On a miss `params` is left as it was found, which lets the caller go on to its next alternative.
const Node* Match(const Node& n, std::string_view path, const std::vector<std::string_view>& segs, std::size_t i,
                  Params& params) {
  if (i == segs.size()) return n.chain ? &n : nullptr;
  std::string_view seg = segs[i];
  for (const auto& child : n.statics) {
    if (child->segment == seg) {
      if (const Node* hit = Match(*child, path, segs, i + 1, params)) return hit;
    }
  }
  // A parameter needs a non-empty segment: "/a/" does not match "/a/:id". Decoding comes after
  // splitting, so an escaped slash stays inside the value.
  if (n.param && !seg.empty()) {
    params.emplace_back(n.paramName, detail::PercentDecode(seg));
    if (const Node* hit = Match(*n.param, path, segs, i + 1, params)) return hit;
    params.pop_back();
  }
  if (n.catchAll && n.catchAll->chain) {
    // The rest of the path with its leading slash, as in "/js/app.js".
    std::string_view rest = path.substr(static_cast<std::size_t>(seg.data() - path.data()) - 1);
    params.emplace_back(n.catchAllName, detail::PercentDecode(rest));
    return n.catchAll.get();
  }
  return nullptr;
}

// An empty `rel` returns `base` untouched; otherwise the trailing slash follows `rel`: "/api" with
// "/" gives "/api/", and "/" with "x" gives "/x".
std::string JoinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string out(base);
  bool trailing = rel.back() == '/';
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.front() != '/') out += '/';
  out += rel;
  // Collapse doubled slashes from joining ("/api/" + "/x").
  std::string clean;
  clean.reserve(out.size());
  for (char ch : out) {
    if (ch == '/' && !clean.empty() && clean.back() == '/') continue;
    clean += ch;
  }
  if (!trailing && clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean.empty()) clean = "/";
  return clean;
}

}  // namespace

struct Engine::Impl {
  // Searched linearly by exact method name. The roots are held by pointer, so a Node* stays valid
  // when the vector grows.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees;
  Handler noRoute;
  HandlerChain noRouteChain;
  metrics::RequestStats stats;

  // Lookups pass `create` = false, so a request with an unknown method adds no tree.
  Node* tree(std::string_view method, bool create) {
    for (auto& [m, root] : trees)
      if (m == method) return root.get();
    if (!create) return nullptr;
    trees.emplace_back(std::string(method), std::make_unique<Node>());
    return trees.back().second.get();
  }
  // Called after a change to either the engine's middleware or the NoRoute handler, so the order
  // of those calls does not matter. Without a handler the chain is the middleware alone.
  void rebuildNoRoute(const HandlerChain& engineMiddleware) {
    noRouteChain = engineMiddleware;
    if (noRoute) noRouteChain.push_back(noRoute);
  }
};

// ---- Request / Context defaults -------------------------------------------------------------

std::string Request::Param(std::string_view name) const {
  // The first match wins: if a pattern repeats a name, the value nearest the start of the path is
  // returned.
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

namespace {
// Half the maximum leaves room for the increments Next still makes after an abort, without
// overflow and without dropping below the limit IsAborted tests.
constexpr std::ptrdiff_t kAbortIndex = std::numeric_limits<std::ptrdiff_t>::max() / 2;
}

// A handler may call Next itself to run the rest of the chain before it returns. With three
// handlers where the first does so, the inner loop runs 1 and 2 and stops at 3; the outer loop
// steps to 4 and ends. A handler that just returns does not stop the chain, only Abort does.
void Context::Next() {
  ++index_;
  while (chain_ && index_ < static_cast<std::ptrdiff_t>(chain_->size())) {
    (*chain_)[static_cast<std::size_t>(index_)](*this);
    ++index_;
  }
}

void Context::Abort() { index_ = kAbortIndex; }

bool Context::IsAborted() const { return index_ >= kAbortIndex; }

void Context::JSON(int status, const boost::json::value& v) {
  Data(status, "application/json; charset=utf-8", boost::json::serialize(v));
}

// ---- Groups and the engine ---------------------------------------------------------------------

RouterGroup RouterGroup::Group(std::string_view relativePath) {
  return RouterGroup(engine_, JoinPaths(base_, relativePath), mw_);
}

void RouterGroup::Use(Handler middleware) {
  mw_.push_back(std::move(middleware));
  // Only the engine's own middleware runs for unmatched requests; that of a subgroup does not.
  if (static_cast<RouterGroup*>(engine_) == this) engine_->impl_->rebuildNoRoute(mw_);
}

void RouterGroup::Handle(std::string_view method, std::string_view relativePath, Handler h) {
  add(method, relativePath, std::move(h), false);
}

void RouterGroup::HandleInline(std::string_view method, std::string_view relativePath, Handler h) {
  add(method, relativePath, std::move(h), true);
}

void RouterGroup::add(std::string_view method, std::string_view relativePath, Handler h, bool runsInline) {
  if (method.empty()) throw std::invalid_argument("HTTP method can not be empty");
  if (!h) throw std::invalid_argument("there must be at least one handler");
  // A copy, so middleware added by a later Use does not reach this route.
  HandlerChain chain = mw_;
  chain.push_back(std::move(h));
  engine_->addRoute(std::string(method), JoinPaths(base_, relativePath), std::move(chain), runsInline);
}

Engine::Engine() : RouterGroup(this, "/", {}), impl_(std::make_unique<Impl>()) {}

Engine::~Engine() = default;

void Engine::NoRoute(Handler h) {
  impl_->noRoute = std::move(h);
  impl_->rebuildNoRoute(mw_);
}

void Engine::Static(std::string_view relativePath, std::string root) {
  if (relativePath.find_first_of(":*") != std::string_view::npos)
    throw std::invalid_argument("URL parameters can not be used when serving a static folder");
  std::string prefix = JoinPaths(base_, relativePath);
  std::string pattern = JoinPaths(prefix, "/*filepath");
  if (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix == "/") prefix.clear();
  Handler h = detail::MakeStaticDirHandler(this, std::move(prefix), std::move(root));
  GET(pattern, h);
  // Trees are looked up by exact method, so HEAD needs its own route. Handle joins the pattern
  // with `base_` again, which changes nothing because the engine's base is "/".
  Handle("HEAD", pattern, h);
}

void Engine::StaticFile(std::string_view relativePath, std::string filepath) {
  if (relativePath.find_first_of(":*") != std::string_view::npos)
    throw std::invalid_argument("URL parameters can not be used when serving a static file");
  Handler h = detail::MakeStaticFileHandler(this, std::move(filepath));
  GET(relativePath, h);
  Handle("HEAD", relativePath, h);
}

void Engine::addRoute(std::string method, std::string fullPath, HandlerChain chain, bool runsInline) {
  if (fullPath.empty() || fullPath.front() != '/')
    throw std::invalid_argument("path must begin with '/' in path '" + fullPath + "'");
  std::vector<std::string_view> segs;
  SplitPath(fullPath, segs);
  Node* n = impl_->tree(method, true);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    // Only a leading ':' or '*' makes a wildcard; "a:b" is an ordinary exact segment.
    if (!seg.empty() && (seg.front() == ':' || seg.front() == '*')) {
      std::string name(seg.substr(1));
      if (name.empty() || name.find_first_of(":*") != std::string::npos)
        throw std::invalid_argument("wildcards must be named with a non-empty name in path '" + fullPath + "'");
      if (seg.front() == ':') {
        // "/u/:id" and "/u/:id/x" share the parameter node, while adding "/u/:name/x" beside them
        // throws.
        if (n->param && n->paramName != name)
          throw std::invalid_argument("':" + name + "' in new path '" + fullPath +
                                      "' conflicts with existing wildcard ':" + n->paramName + "'");
        if (!n->param) {
          n->param = std::make_unique<Node>();
          n->paramName = name;
        }
        n = n->param.get();
      } else {
        // Match hands a catch-all the whole rest of the path, so nothing after it could ever be
        // reached.
        if (i + 1 != segs.size())
          throw std::invalid_argument("catch-all routes are only allowed at the end of the path in path '" +
                                      fullPath + "'");
        if (n->catchAll && n->catchAllName != name)
          throw std::invalid_argument("'*" + name + "' in new path '" + fullPath +
                                      "' conflicts with existing wildcard '*" + n->catchAllName + "'");
        if (!n->catchAll) {
          n->catchAll = std::make_unique<Node>();
          n->catchAllName = name;
        }
        n = n->catchAll.get();
      }
      continue;
    }
    Node* next = nullptr;
    for (auto& child : n->statics)
      if (child->segment == seg) next = child.get();
    if (!next) {
      n->statics.push_back(std::make_unique<Node>());
      next = n->statics.back().get();
      next->segment = std::string(seg);
    }
    n = next;
  }
  // "/a" and "/a/" do not collide: the second has an extra empty segment and so a node of its own.
  if (n->chain) throw std::invalid_argument("handlers are already registered for path '" + fullPath + "'");
  n->chain = std::move(chain);
  // Counters are keyed by the pattern, not the requested path, and are added only once all checks
  // have passed.
  n->stats = &impl_->stats.Add(method, fullPath);
  n->runsInline = runsInline;
}

const metrics::RequestStats& Engine::Stats() const { return impl_->stats; }

// Returns whether the chain may run on the connection's I/O thread instead of a worker.
bool Engine::Route(Context& c) {
  Request& req = c.Req();
  std::string_view path = req.Path();
  req.params_.clear();
  const Node* hit = nullptr;
  // SplitPath relies on the leading slash; a target such as "*" goes to the no-route chain.
  if (!path.empty() && path.front() == '/') {
    if (const Node* root = impl_->tree(req.Method(), false)) {
      // Reused between requests to save allocations. Its views are stale once this call ends, but
      // SplitPath clears them first.
      thread_local std::vector<std::string_view> segs;
      SplitPath(path, segs);
      hit = Match(*root, path, segs, 0, req.params_);
    }
  }
  c.routed_ = true;
  if (hit) {
    c.chain_ = &*hit->chain;
    c.stats_ = hit->stats;
    return hit->runsInline;
  }
  req.params_.clear();
  c.chain_ = &impl_->noRouteChain;
  c.stats_ = &impl_->stats.Unmatched();
  return noRouteInline_;
}

void Engine::Dispatch(Context& c) {
  // The server routes ahead to choose a thread; the flag avoids a second search and is then
  // cleared, so dispatching the same context again routes afresh.
  if (!c.routed_) Route(c);
  c.routed_ = false;
  // Set before the chain runs, so a NoRoute handler or middleware can still replace the 404.
  if (c.chain_ == &impl_->noRouteChain) c.Status(404);
  // Held locally so that the count stays with this route even if a handler dispatches the context
  // again.
  metrics::RouteStats* stats = c.stats_;
  c.index_ = -1;
  c.resultCode_ = 0;
  if (!counting_) return c.Next();
  const auto start = std::chrono::steady_clock::now();
  try {
    c.Next();
  } catch (...) {
    // A throwing handler counts as 500, and the exception goes on to the caller, which ends the
    // connection without an answer.
    stats->Record(500, std::chrono::steady_clock::now() - start);
    throw;
  }
  // A non-zero result code is recorded in place of the HTTP status.
  const int code = c.ResultCode() != 0 ? c.ResultCode() : c.StatusCode();
  stats->Record(code, std::chrono::steady_clock::now() - start);
}

namespace detail {

// Runs the bare NoRoute handler for a request a static route could not serve (404 when unset).
void RunNoRoute(Engine& e, Context& c) {
  c.Status(404);
  // Calls the handler itself and not `noRouteChain`, since the engine's middleware is already part
  // of the static route's chain and would run twice.
  if (e.impl().noRoute) e.impl().noRoute(c);
}

}  // namespace detail

}  // namespace base::http
