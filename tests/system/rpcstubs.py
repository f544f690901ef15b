"""Python modules for the RPC schema, generated from server/rpc/corvane.proto at test time."""

import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def generate(out_dir):
    """Generates corvane_pb2 and corvane_pb2_grpc into out_dir and makes them importable."""
    proto_dir = ROOT / "server" / "rpc"
    subprocess.run(["protoc", "--proto_path=%s" % proto_dir, "--python_out=%s" % out_dir,
                    "--grpc_python_out=%s" % out_dir,
                    "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin",
                    str(proto_dir / "corvane.proto")], check=True)
    sys.path.insert(0, str(out_dir))
