// placeholder: this matcher's policy
