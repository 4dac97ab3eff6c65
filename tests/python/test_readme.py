"""The README's code: the package's quickstart and the CPU-device quickstart of the module run and print what the
README says they print, its PyTorch example runs on CPU tensors; the module's GPU snippets (which need a CUDA GPU
and their framework) are valid Python that uses only members the module has."""

from __future__ import annotations

import ast
import re
import subprocess
import sys
from pathlib import Path

import pytest
import vortan_module

REPO = Path(__file__).resolve().parents[2]
README = (REPO / "README.md").read_text(encoding="utf-8")
BLOCKS = re.findall(r"^```(\w+)\n(.*?)^```$", README, flags=re.MULTILINE | re.DOTALL)
PYTHON = [code for language, code in BLOCKS if language == "python"]
GPU_FRAMEWORKS = ("torch", "cupy", "jax")


def imports(code: str) -> set[str]:
    names = set()
    for node in ast.walk(ast.parse(code)):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module:
            names.add(node.module.split(".")[0])
    return names


def run(code: str) -> str:
    """Standard output of a snippet run from the root of the repository, as a reader of the README would."""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd=REPO)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("module", ["vortan_cpu", "vortan"])
def test_quickstart_prints_what_the_readme_shows(module):
    (code,) = [code for code in PYTHON if module in imports(code) and "torch" not in imports(code)]
    # The block right after the quickstart is its output.
    following = BLOCKS[BLOCKS.index(("python", code)) + 1]
    assert following[0] == "text"
    if module == "vortan":
        pytest.importorskip("trimesh")
    assert run(code) == following[1]


def test_pytorch_example_runs_on_cpu_tensors():
    pytest.importorskip("torch")
    (code,) = [code for code in PYTHON if {"vortan", "torch"} <= imports(code)]
    assert run(code) == "torch.Size([1000, 3])\n"


QUERY_KEYWORDS = {"compute": {"queries", "beta", "epsilon", "stream"}, "brute_force": {"queries", "epsilon", "stream"}}

GPU_SNIPPETS = [code for code in PYTHON if imports(code) & set(GPU_FRAMEWORKS) and "vortan_module" in imports(code)]


def test_readme_has_a_snippet_for_each_gpu_framework():
    # One quickstart of the module per framework, and JAX's autograd example (PyTorch's is vortan.torch).
    assert len(GPU_SNIPPETS) == len(GPU_FRAMEWORKS) + 1
    assert set().union(*map(imports, GPU_SNIPPETS)) >= set(GPU_FRAMEWORKS)


@pytest.mark.parametrize("code", GPU_SNIPPETS, ids=lambda code: "+".join(sorted(imports(code) & set(GPU_FRAMEWORKS))))
def test_gpu_snippet_is_python_that_uses_real_members(code):
    tree = ast.parse(code)  # a syntax error fails here
    engine_members = {name for name in vars(vortan_module.VortanEngine) if not name.startswith("_")}
    engine_calls = 0
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name):
            if node.value.id == "vortan_module":
                assert hasattr(vortan_module, node.attr), node.attr
            elif node.value.id == "engine":
                assert node.attr in engine_members, node.attr
                engine_calls += 1
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr in QUERY_KEYWORDS:
            assert {keyword.arg for keyword in node.keywords} <= QUERY_KEYWORDS[node.func.attr]
    assert engine_calls > 0


def test_member_table_names_every_member():
    table = README[README.index("## What each member returns today"):]
    table = table[:table.index("\n## ")]
    for name in vars(vortan_module.VortanEngine):
        if not name.startswith("_"):
            assert f"`{name}" in table or f".{name}(" in table, name
    assert "__version__" in table
