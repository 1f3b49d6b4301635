-- wrk: one keep-alive POST of a customer-service text message, the body the program sends.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json; charset=utf-8"
wrk.body = os.getenv("BENCH_POST_BODY")
