"""Stand-ins for the servers the program talks to, for the end-to-end tests and demos: each is
started on a free loopback port by whoever uses it and stopped again by it. Standard library only,
plus the memcached and openssl commands."""
