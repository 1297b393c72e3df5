// The router's library; its parts come with the router itself.
namespace lanterna::router_program {}
