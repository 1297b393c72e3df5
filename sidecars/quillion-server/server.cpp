// The server's library; its parts come with the server itself.
namespace lanterna::server_program {}
