"""Opens many Commands streams on one connection, for the tests that need thousands of them at once: gRPC's
asyncio API carries them all on one thread. It runs as a process of its own, told what to do next on its standard
input, because that API's teardown can hang once the server has gone; the process ends without it.

    streamflood.py STUBS_DIR TARGET ADDRESS COUNT [--greet] [--first=N] [--unsolicited=TYPE]

ADDRESS may hold %d, replaced by the stream's number (N, 0 by default, to N + COUNT - 1). Without --greet the streams are only
opened, and a call behind them on the same connection is answered before the first line goes out; with --greet
each stream's greeting is sent and its answer read. With --unsolicited the streams are UnsolicitedData streams of
that type instead, never read: --greet waits for each one's headers (its subscription is in place). Prints one JSON line: {"outcomes": [...]}, each "open" (the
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


async def headers(call):
    import grpc

    try:
        await call.initial_metadata()
        # A stream refused at its opening ends with its headers.
        if call.done():
            return [(await call.code()).name, await call.details()]
        return "open"
    except grpc.aio.AioRpcError as error:
        return [error.code().name, error.details()]


async def flood(pb, services, target, address, count, greet, first, unsolicited):
    import grpc
    from google.protobuf import empty_pb2

    # Streams that are never read take no more than their first window: without this, gRPC widens every stream's
    # window as it measures the connection, read or not, and takes in megabytes for each.
    options = [("grpc.http2.bdp_probe", 0)] if unsolicited is not None else []
    channel = grpc.aio.insecure_channel(target, options=options)
    stub = services.CorvaneStub(channel)
    names = [address % i if "%d" in address else address for i in range(first, first + count)]
    if unsolicited is None:
        calls = [stub.Commands(metadata=(("address", name),)) for name in names]
    else:
        request = pb.UnsolicitedDataRequest(type=unsolicited)
        calls = [stub.UnsolicitedData(request, metadata=(("address", name),)) for name in names]
    if greet:
        opened = first_answer if unsolicited is None else lambda pb, call: headers(call)
        outcomes = await asyncio.gather(*(opened(pb, call) for call in calls))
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
    def value(name, default):
        return next((int(option.split("=", 1)[1]) for option in options if option.startswith(name + "=")), default)

    asyncio.run(flood(corvane_pb2, corvane_pb2_grpc, target, address, int(count), "--greet" in options,
                      value("--first", 0), value("--unsolicited", None)))


if __name__ == "__main__":
    main()
