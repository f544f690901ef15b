"""Opens many Commands streams on one connection, for the tests that need thousands of them at once: gRPC's
asyncio API carries them all on one thread. It runs as a process of its own, told what to do next on its standard
input, because that API's teardown can hang once the server has gone; the process ends without it.

    streamflood.py STUBS_DIR TARGET ADDRESS COUNT [--greet] [--first=N]

ADDRESS may hold %d, replaced by the stream's number (N, 0 by default, to N + COUNT - 1). Without --greet the streams are only
opened, and a call behind them on the same connection is answered before the first line goes out; with --greet
each stream's greeting is sent and its answer read. Prints one JSON line: {"outcomes": [...]}, each "open" (the
greeting was answered) or [code, details], or null without --greet. Then it takes one line on standard input:
"cancel" cancels every stream, "wait" leaves them be; either way it prints {"codes": [...]}, the final status of
every stream, and ends.
"""

import asyncio
import json
import os
import sys


async def first_answer(pb, call):
    import grpc

    try:
        await call.write(pb.CommandRequest())
        await call.read()
        return "open"
    except grpc.aio.AioRpcError as error:
        return [error.code().name, error.details()]


async def flood(pb, services, target, address, count, greet, first):
    import grpc
    from google.protobuf import empty_pb2

    channel = grpc.aio.insecure_channel(target)
    stub = services.CorvaneStub(channel)
    calls = [stub.Commands(metadata=(("address", address % i if "%d" in address else address),))
             for i in range(first, first + count)]
    if greet:
        outcomes = await asyncio.gather(*(first_answer(pb, call) for call in calls))
    else:
        await stub.Version(empty_pb2.Empty())
        outcomes = None
    print(json.dumps({"outcomes": outcomes}), flush=True)
    what = (await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)).strip()
    if what == "cancel":
        for call in calls:
            call.cancel()
    codes = await asyncio.gather(*(call.code() for call in calls))
    print(json.dumps({"codes": [code.name for code in codes]}), flush=True)
    os._exit(0)


def main():
    stubs, target, address, count = sys.argv[1:5]
    sys.path.insert(0, stubs)
    import corvane_pb2
    import corvane_pb2_grpc

    options = sys.argv[5:]
    first = next((int(option.split("=", 1)[1]) for option in options if option.startswith("--first=")), 0)
    asyncio.run(flood(corvane_pb2, corvane_pb2_grpc, target, address, int(count), "--greet" in options, first))


if __name__ == "__main__":
    main()
