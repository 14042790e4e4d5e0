// Routes live in the address's fragment ("#/settings"), so the page file is the only file the
// program has to serve.
export type Route = "/" | "/settings" | "/knowledge";

function current(): Route {
  const path = location.hash.replace(/^#/, "") || "/";
  return path === "/settings" || path === "/knowledge" ? path : "/";
}

class Router {
  route = $state<Route>(typeof location === "undefined" ? "/" : current());
  constructor() {
    if (typeof window !== "undefined") window.addEventListener("hashchange", () => (this.route = current()));
  }
  go(route: Route) {
    location.hash = route === "/" ? "" : `#${route}`;
    this.route = route;
  }
}

export const router = new Router();
